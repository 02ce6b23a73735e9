SELECT g.goods_code AS sourceGoodsCode,
       g.goods_name AS goodsName,
       g.barcode AS barcode,
       g.spec AS spec,
       g.unit AS unit,
       m.maker_name AS manufacturer,
       g.approval_no AS approvalNo,
       g.insurance_code AS medicalInsuranceCode
FROM goods g
JOIN maker m ON m.maker_code = g.maker_code
WHERE g.online_flag = 1
